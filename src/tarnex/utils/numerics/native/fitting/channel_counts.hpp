// A line's counts in a channel: its density integrated between the channel's edges, for lines
// so narrow that the density at the channel's centre misstates what the channel holds.
#pragma once

namespace deconv::fitting {

/// The counts of line q = [area, centre, log sigma] (a Gaussian) between the edges low <= high,
/// and their derivatives by q into `derivative` unless null.
double gaussian_counts(double low, double high, const double* q, double* derivative);

/// The counts of line q = [area, centre, log sigma, eta, log tau] between the edges low <= high,
/// a share eta of its area in the low tail, and their derivatives by q into `derivative` unless
/// null.
double tailed_counts(double low, double high, const double* q, double* derivative);

}  // namespace deconv::fitting

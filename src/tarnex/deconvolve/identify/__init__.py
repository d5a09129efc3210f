"""What a spectrum's peaks are: named lines and a calibration check for gamma spectra, isotope
envelopes, charge and resolving power for mass spectra."""

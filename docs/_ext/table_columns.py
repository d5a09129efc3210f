"""``.. table-columns::``: the columns of a batch's peak table, from the table's own definition
(its key columns, the peak's number, its flags, then a group's prefix on each field of the
report's peak), with the meaning and unit of each from the directive's content."""

from __future__ import annotations

from generated import GeneratedDirective, described
from rst_text import escaped


def peak_fields() -> list[str]:
    """The fields of a peak in the report, as its JSON writes them."""
    from tarnex.deconvolve.peaks.peak import Peak
    from tarnex.deconvolve.report.json import peak_dict

    return list(peak_dict(Peak(index=0, position=1.0, height=1.0, fwhm=1.0, start=0, stop=1)))


class TableColumns(GeneratedDirective):
    has_content = True

    def lines(self) -> list[str]:
        from tarnex.deconvolve.batch.table import FLAGS, GROUPS, KEY_COLUMNS, peak_columns

        fields = peak_fields()
        texts = described(self, [*KEY_COLUMNS, "peak", *FLAGS, *fields])
        columns = peak_columns(fields)
        lines = [".. list-table::", "   :header-rows: 1", "   :widths: 30 70", "", "   * - Column", "     - Holds"]
        grouped = {f"{group}_{field}": field for group in GROUPS for field in fields}
        for column in columns:
            if column in grouped and not column.startswith(GROUPS[0]):
                continue  # the other groups share the first group's row
            field = grouped.get(column)
            shown = " / ".join(f"``{group}_{field}``" for group in GROUPS) if field else f"``{column}``"
            lines += [f"   * - {shown}", f"     - {escaped(texts.get(field or column, ''))}"]
        return lines


def setup(app):
    app.add_directive("table-columns", TableColumns)
    return {"parallel_read_safe": True}

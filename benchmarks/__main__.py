import os
import sys

# Nothing here calls BLAS; one OpenBLAS thread keeps its idle pool from spinning on other cores
# while the threaded figures are taken. Set before NumPy is first imported.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from .run import main  # noqa: E402

sys.exit(main())

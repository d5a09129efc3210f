from tarnex.deconvolve.cli import main

raise SystemExit(main())

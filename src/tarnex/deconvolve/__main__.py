from tarnex.deconvolve.entry import main

raise SystemExit(main())

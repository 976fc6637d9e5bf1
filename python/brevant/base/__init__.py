"""Base modules of brevant: Ostrel, _PelvaneBase, _Mirtane and _Pelvane."""

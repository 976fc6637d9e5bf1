"""Load the four modules of brevant.base and print what each holds."""
import importlib

for name in ("Ostrel", "_PelvaneBase", "_Mirtane", "_Pelvane"):
    mod = importlib.import_module("brevant.base." + name)
    public = sorted(n for n in vars(mod) if not n.startswith("_"))
    print(f"{mod.__name__}: {len(public)} public names")
    print("    " + (", ".join(public) or "(none yet)"))

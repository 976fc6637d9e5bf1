"""The host's parsed IODD model, as the simulated device reads it.

The model is the one `examples/sim_host.py` gives a new user, so the example and
the tests describe devices the same way: variables with their access rights,
types and bit layout, identification, communication profile, process-data
layout, data-storage parameters, device variants and profiles. ``IoddModel``
is a mixin for the host object.
"""
from sim_host import (DS_ITEMS, IDENT_NAMES, IoddModel, Profiles, array,  # noqa: F401
                      ds_list_lengths, item, record, simple, standard_variables, string)

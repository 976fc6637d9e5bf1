"""brevant: driver layer of an IO-Link toolkit."""

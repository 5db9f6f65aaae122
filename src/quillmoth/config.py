"""Package-wide settings."""

# Samples per drawn bend when a caller does not choose a count.
NPOINTS_PER_BEND = 32

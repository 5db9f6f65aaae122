"""Manhattan routing of waveguide bundles and their gradient refinement."""

__version__ = "0.1.0"

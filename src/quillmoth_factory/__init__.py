"""Build-time tools of quillmoth: the exporter of the refinement programs."""

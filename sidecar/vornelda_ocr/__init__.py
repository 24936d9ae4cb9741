"""The OCR sidecar: a loopback HTTP service that recognises slide images.

The modules here need only the standard library at import time; NumPy, Pillow,
OpenCV and the OCR packages are imported when they are first needed, so the
service can still answer /health (with a clear message) when one is missing.
"""

// Operating-system services; see platform.h.

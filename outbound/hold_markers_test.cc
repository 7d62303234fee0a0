#include "outbound/hold_markers.h"

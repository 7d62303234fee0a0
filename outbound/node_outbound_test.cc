#include "outbound/node_outbound.h"

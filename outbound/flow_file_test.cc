#include "outbound/flow_file.h"

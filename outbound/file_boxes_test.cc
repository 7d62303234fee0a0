#include "outbound/file_boxes.h"

// Until the configuration reader has a folder of its own.
#pragma once
#include "core/time_window.h"

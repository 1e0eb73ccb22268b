// The segment list lives below the window, with the conversion run.
#pragma once

#include "engine/segment_list.h"

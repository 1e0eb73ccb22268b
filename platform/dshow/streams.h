// Everything of the DirectShow layer: interfaces, formats, media types and base classes.
#pragma once

#include "platform/com/com.h"
#include "platform/dshow/allocator.h"
#include "platform/dshow/base_filter.h"
#include "platform/dshow/combase.h"
#include "platform/dshow/formats.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/media_type.h"
#include "platform/dshow/output_queue.h"
#include "platform/dshow/pos_pass_thru.h"
#include "platform/dshow/relaxed.h"
#include "platform/dshow/source.h"
#include "platform/dshow/sync.h"
#include "platform/dshow/transform.h"

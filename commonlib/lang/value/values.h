// Every value type of the wire model, for callers that use several.
#pragma once

#include "commonlib/lang/value/basic_values.h"
#include "commonlib/lang/value/int_map_value.h"
#include "commonlib/lang/value/list_value.h"
#include "commonlib/lang/value/map_value.h"
#include "commonlib/lang/value/summary_value.h"
#include "commonlib/lang/value/value.h"

// LongFloatLinkedMap: see number_linked_map.h, which holds the five number-valued linked
// maps and what they share.
#pragma once

#include "commonlib/util/hmap/number_linked_map.h"

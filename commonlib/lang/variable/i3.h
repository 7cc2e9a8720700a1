// I3 lives beside I2.
#pragma once

#include "commonlib/lang/variable/i2.h"

#pragma once
#include "high/high.hpp"  // upward: must be reported

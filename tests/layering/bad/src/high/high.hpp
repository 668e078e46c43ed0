#pragma once
#include "low/low.hpp"  // allowed: declared and below

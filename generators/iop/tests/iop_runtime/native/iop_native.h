#pragma once
#include "native/iop_native_support.h"

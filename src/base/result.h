// Result<T> lives in the public headers: applications see the same type.
#ifndef VALLOW_BASE_RESULT_H_
#define VALLOW_BASE_RESULT_H_

#include "vallow/result.h"

#endif  // VALLOW_BASE_RESULT_H_

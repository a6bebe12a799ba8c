#pragma once

#include "vocabulary/console_output.h"

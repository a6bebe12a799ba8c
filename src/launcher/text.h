#pragma once

#include "vocabulary/text.h"

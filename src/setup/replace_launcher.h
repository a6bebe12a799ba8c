#pragma once

#include "engine/replace_launcher.h"

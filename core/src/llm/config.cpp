#include "core/src/llm/config.hpp"

#include "ui/app/outbound/node_core_controller/node_core_controller.h"

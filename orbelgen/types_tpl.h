// TypeScript declarations beside the generated modules: "index.d.ts" for each service
// wrapper module and "zdialapp.d.ts" for the dial module. They describe what the modules
// do (each RPC's request and answer, the error a call rejects with, the re-exported
// messages and enums), in terms of the message and service declarations that the
// protoc plug-in writes beside them and the types of "@orbel/proxy".
#pragma once

#include <string>

#include "orbelgen/index_tpl.h"

namespace orbelgen {

// The declarations of the wrapper module that RenderLibIndex writes for `info`.
std::string RenderLibIndexTypes(const indexInfo& info);

// The declarations of the dial module, the same for every index.
std::string RenderDialAppTypes();

}  // namespace orbelgen

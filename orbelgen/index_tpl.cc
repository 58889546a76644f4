#include "orbelgen/index_tpl.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "orbelgen/ts_gen.h"
#include "quorutils/js_text.h"
#include "quorutils/other.h"

namespace orbelgen {
namespace {

// Copied as is, with no placeholders. GenerateJS puts each module in a subfolder of lib, so "../"
// leads to the lib directory that it also hands to GenDialApp.
constexpr char kHead[] = R"(// THIS FILE IS AUTO GENERATED, DON"T EDIT IT DIRECTLY.
import { DialMyApp } from "../zdialapp.js";
import { grpc } from "@improbable-eng/grpc-web";

const ws = grpc.WebsocketTransport();
const defTransport = grpc.CrossBrowserHttpTransport({ withCredentials: true });
)";

// For a service Greeter the import reads Greeter as _Greeter and GreeterClient as _GreeterClient.
// The underscore keeps the imported names apart from the exported object, which is itself called
// Greeter. $P arrives with its quotes already on.
constexpr char kServiceHead[] = R"(
import { $S as _$S, $SClient as _$SClient } from $P;
export const $S = {
)";

constexpr char kServiceTail[] = "};\n";

// Every function starts by dialling with its own service's descriptor and client class.
constexpr char kDial[] = "    const thisApp = await DialMyApp(_$S.serviceName, _$SClient);\n";

constexpr char kUnary[] = R"(  $N: async function (req) {
$D    return new Promise((resolve, reject) => {
      thisApp.$L(req, thisApp.options.metadata, (err, msg) => {
        if (err) {
          reject(err);
        } else {
          resolve(msg);
        }
      });
    });
  },
)";

// Shared by the server-stream and client-stream templates through $E. Status code 0 is gRPC's OK,
// so a different code rejects the promise.
constexpr char kEndHandler[] = R"(        .on("end", (status) => {
          if (status.code !== 0) {
            reject(status);
          } else {
            resolve(status);
          }
        });
)";

constexpr char kServerStream[] = R"(  $N: async function (req, callback) {
$D    return new Promise((resolve, reject) => {
      thisApp.$L(req, thisApp.options.metadata)
        .on("data", (msg) => {
          callback(msg);
        })
$E    });
  },
)";

constexpr char kClientStream[] = R"(  $N: async function () {
$D    // TODO: support client stream
    return new Promise((resolve, reject) => {
      thisApp.$L(thisApp.options.metadata)
$E    });
  },
)";

// Client streams need the WebSocket transport; the client is put back on the default one
// at once so that later calls on it keep using HTTP.
constexpr char kBidiStream[] = R"(  $N: async function (callback) {
$D    // TODO: support client stream
    thisApp.options.transport = ws;
    const ret = thisApp.$L(thisApp.options.metadata);
    thisApp.options.transport = defTransport;
    ret.on("data", (msg) => {
      callback(msg);
    });
    return ret;
  },
)";

constexpr char kMessages[] = R"(
// 导入所有的Message Type
import { $A } from $P;
export { $A };
)";

constexpr char kEnums[] = R"(
// The proto's top-level enums
import { $I } from $P;
export { $X };
)";

// An enum named like one of the module's own bindings (or a global the wrappers use) is
// imported under another name and exported under its own. "$" never occurs in a proto
// name, so the alias can clash with nothing.
std::string EnumImports(const indexInfo& info, bool for_export) {
  std::vector<std::string> own = {"DialMyApp", "grpc", "ws", "defTransport", "Promise"};
  for (const auto& [service, methods] : info.Services) {
    own.push_back("_" + service);
    own.push_back("_" + service + "Client");
  }
  std::vector<std::string> names;
  for (const std::string& name : info.EnumTypes) {
    if (std::find(own.begin(), own.end(), name) == own.end()) {
      names.push_back(name);
    } else {
      names.push_back(for_export ? absl::StrCat(name, "$ as ", name)
                                 : absl::StrCat(name, " as ", name, "$"));
    }
  }
  return absl::StrJoin(names, ", ");
}

const char* MethodTemplate(const MethodInfo& method) {
  // Tested first because a bidirectional method also satisfies both single tests below.
  if (method.ClientStream && method.ServerStream) return kBidiStream;
  if (method.ClientStream) return kClientStream;
  if (method.ServerStream) return kServerStream;
  return kUnary;
}

}  // namespace

std::string ModuleRequest(const indexInfo& info, std::string_view suffix) {
  return quorutils::JsStringLiteral(absl::StrCat("./", info.ModuleStem, std::string(suffix)), '"');
}

std::string indexInfo::AllMessageType() const { return absl::StrJoin(MessageTypes, ", "); }

std::string ToLower(std::string_view name) {
  if (name.empty()) return "";
  uint32_t first;
  // The length counts bytes, so a multi-byte first character is replaced whole: SayHello has
  // length 1 and becomes "s" plus "ayHello". A first character that does not decode leaves the
  // name unchanged.
  size_t length = quorutils::DecodeRune(name, first);
  if (length == 0) return std::string(name);
  std::string lower;
  quorutils::AppendRune(lower, quorutils::LowerRune(first));
  lower.append(name.substr(length));
  return lower;
}

indexInfo NewIndexInfo(const google::protobuf::FileDescriptor& file) {
  indexInfo info;
  for (int i = 0; i < file.message_type_count(); ++i) {
    info.MessageTypes.push_back(file.message_type(i)->name());
  }
  for (int i = 0; i < file.enum_type_count(); ++i) {
    info.EnumTypes.push_back(file.enum_type(i)->name());
  }
  for (int i = 0; i < file.service_count(); ++i) {
    const google::protobuf::ServiceDescriptor& service = *file.service(i);
    std::vector<MethodInfo>& methods = info.Services[service.name()];
    for (int j = 0; j < service.method_count(); ++j) {
      const google::protobuf::MethodDescriptor& method = *service.method(j);
      methods.push_back({method.name(), method.client_streaming(), method.server_streaming()});
    }
  }
  info.Name = ProtoBaseName(file.name());
  info.ModuleStem = ProtoFileStem(file.name());
  return info;
}

std::string RenderLibIndex(const indexInfo& info) {
  std::string text(kHead);
  for (const auto& [service, methods] : info.Services) {
    // One pass per template: substituted names are never scanned again.
    text += absl::StrReplaceAll(kServiceHead,
                                {{"$S", service}, {"$P", ModuleRequest(info, "_pb_service.js")}});
    const std::string dial = absl::StrReplaceAll(kDial, {{"$S", service}});
    for (const MethodInfo& method : methods) {
      text += absl::StrReplaceAll(
          MethodTemplate(method),
          {{"$N", method.Name}, {"$D", dial}, {"$L", ToLower(method.Name)}, {"$E", kEndHandler}});
    }
    text += kServiceTail;
  }
  text += absl::StrReplaceAll(
      kMessages, {{"$A", info.AllMessageType()}, {"$P", ModuleRequest(info, "_pb.js")}});
  if (!info.EnumTypes.empty()) {
    text += absl::StrReplaceAll(kEnums, {{"$I", EnumImports(info, false)},
                                         {"$X", EnumImports(info, true)},
                                         {"$P", ModuleRequest(info, "_pb.js")}});
  }
  return text;
}

}  // namespace orbelgen

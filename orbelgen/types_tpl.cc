#include "orbelgen/types_tpl.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"

namespace orbelgen {
namespace {

constexpr char kIndexHead[] = R"(// THIS FILE IS AUTO GENERATED, DON"T EDIT IT DIRECTLY.
// The types of index.js beside it. Every function dials the orbel, then calls it; a
// failed dial or call rejects with an OrbelCallError (code, message, metadata).
import type {
  OrbelBidiStream,
  OrbelCallError,
  OrbelCallStatus,
  OrbelReply,
  OrbelRequest,
} from "@orbel/proxy";

export type { OrbelBidiStream, OrbelCallError, OrbelCallStatus };
)";

constexpr char kServiceHead[] = R"(
import type { $S as _$S } from $P;
export declare const $S: {
)";

constexpr char kServiceTail[] = "};\n";

// $M stands for the method's descriptor type in the service module.
constexpr char kUnary[] = R"(  /** Resolves with the reply. */
  $N(req: OrbelRequest<$M>): Promise<OrbelReply<$M>>;
)";

constexpr char kServerStream[] =
    R"(  /** Passes each reply to `callback`; resolves with the status once the stream ends. */
  $N(req: OrbelRequest<$M>, callback: (msg: OrbelReply<$M>) => void): Promise<OrbelCallStatus>;
)";

constexpr char kClientStream[] =
    R"(  /** Sends no message yet; resolves with the status once the call ends. */
  $N(): Promise<OrbelCallStatus>;
)";

constexpr char kBidiStream[] = R"(  /**
   * Passes each reply to `callback`; resolves with the started call, to write() to and
   * end(). Its "end" handlers get the status, or the OrbelCallError of a failed call.
   */
  $N(callback: (msg: OrbelReply<$M>) => void): Promise<OrbelBidiStream<OrbelRequest<$M>, OrbelReply<$M>>>;
)";

constexpr char kReExport[] = R"(
export { $A } from $P;
)";

constexpr char kDialApp[] = R"(// CODE GENERATE BY Orbel, DON"T EIDT THIS FILE DIRECTORY"
// The types of zdialapp.js beside it.
import type { OrbelClient, OrbelPrograms } from "@orbel/proxy";

/** Per platform ("linux/amd64"): the URL the bundle serves the orbel at, and its MD5. */
export declare let progInfos: OrbelPrograms;

/** Connects to the orbel through the portal daemon; resolves to a client of `appclient`. */
export declare function DialMyApp<Client>(
  sname: string,
  appclient: new (serviceHost: string, options?: object) => Client,
): Promise<OrbelClient<Client>>;
)";

const char* MethodTemplate(const MethodInfo& method) {
  if (method.ClientStream && method.ServerStream) return kBidiStream;
  if (method.ClientStream) return kClientStream;
  if (method.ServerStream) return kServerStream;
  return kUnary;
}

}  // namespace

std::string RenderLibIndexTypes(const indexInfo& info) {
  std::string text(kIndexHead);
  for (const auto& [service, methods] : info.Services) {
    text += absl::StrReplaceAll(kServiceHead,
                                {{"$S", service}, {"$P", ModuleRequest(info, "_pb_service.js")}});
    for (const MethodInfo& method : methods) {
      text += absl::StrReplaceAll(
          MethodTemplate(method),
          {{"$N", method.Name}, {"$M", absl::StrCat("typeof _", service, ".", method.Name)}});
    }
    text += kServiceTail;
  }
  const std::string messages_module = ModuleRequest(info, "_pb.js");
  text += absl::StrReplaceAll(kReExport, {{"$A", info.AllMessageType()}, {"$P", messages_module}});
  if (!info.EnumTypes.empty()) {
    text += absl::StrReplaceAll(
        kReExport, {{"$A", absl::StrJoin(info.EnumTypes, ", ")}, {"$P", messages_module}});
  }
  return text;
}

std::string RenderDialAppTypes() { return kDialApp; }

}  // namespace orbelgen

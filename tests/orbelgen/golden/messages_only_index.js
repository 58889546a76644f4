// THIS FILE IS AUTO GENERATED, DON"T EDIT IT DIRECTLY.
import { DialMyApp } from "../zdialapp.js";
import { grpc } from "@improbable-eng/grpc-web";

const ws = grpc.WebsocketTransport();
const defTransport = grpc.CrossBrowserHttpTransport({ withCredentials: true });

// 导入所有的Message Type
import { Request, Reply, Nothing } from "./messages_only_pb.js";
export { Request, Reply, Nothing };

// THIS FILE IS AUTO GENERATED, DON"T EDIT IT DIRECTLY.
import { DialMyApp } from "../zdialapp.js";
import { grpc } from "@improbable-eng/grpc-web";

const ws = grpc.WebsocketTransport();
const defTransport = grpc.CrossBrowserHttpTransport({ withCredentials: true });

import { Idle as _Idle, IdleClient as _IdleClient } from "./no_messages_pb_service.js";
export const Idle = {
};

import { Pinger as _Pinger, PingerClient as _PingerClient } from "./no_messages_pb_service.js";
export const Pinger = {
  Ping: async function (req) {
    const thisApp = await DialMyApp(_Pinger.serviceName, _PingerClient);
    return new Promise((resolve, reject) => {
      thisApp.ping(req, thisApp.options.metadata, (err, msg) => {
        if (err) {
          reject(err);
        } else {
          resolve(msg);
        }
      });
    });
  },
};

// 导入所有的Message Type
import {  } from "./no_messages_pb.js";
export {  };

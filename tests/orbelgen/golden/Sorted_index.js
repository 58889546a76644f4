// THIS FILE IS AUTO GENERATED, DON"T EDIT IT DIRECTLY.
import { DialMyApp } from "../zdialapp.js";
import { grpc } from "@improbable-eng/grpc-web";

const ws = grpc.WebsocketTransport();
const defTransport = grpc.CrossBrowserHttpTransport({ withCredentials: true });

import { Alpha as _Alpha, AlphaClient as _AlphaClient } from "./Sorted_pb_service.js";
export const Alpha = {
  Chat: async function (callback) {
    const thisApp = await DialMyApp(_Alpha.serviceName, _AlphaClient);
    // TODO: support client stream
    thisApp.options.transport = ws;
    const ret = thisApp.chat(thisApp.options.metadata);
    thisApp.options.transport = defTransport;
    ret.on("data", (msg) => {
      callback(msg);
    });
    return ret;
  },
  Watch: async function (req, callback) {
    const thisApp = await DialMyApp(_Alpha.serviceName, _AlphaClient);
    return new Promise((resolve, reject) => {
      thisApp.watch(req, thisApp.options.metadata)
        .on("data", (msg) => {
          callback(msg);
        })
        .on("end", (status) => {
          if (status.code !== 0) {
            reject(status);
          } else {
            resolve(status);
          }
        });
    });
  },
  Upload: async function () {
    const thisApp = await DialMyApp(_Alpha.serviceName, _AlphaClient);
    // TODO: support client stream
    return new Promise((resolve, reject) => {
      thisApp.upload(thisApp.options.metadata)
        .on("end", (status) => {
          if (status.code !== 0) {
            reject(status);
          } else {
            resolve(status);
          }
        });
    });
  },
  SayHello: async function (req) {
    const thisApp = await DialMyApp(_Alpha.serviceName, _AlphaClient);
    return new Promise((resolve, reject) => {
      thisApp.sayHello(req, thisApp.options.metadata, (err, msg) => {
        if (err) {
          reject(err);
        } else {
          resolve(msg);
        }
      });
    });
  },
};

import { Zeta as _Zeta, ZetaClient as _ZetaClient } from "./Sorted_pb_service.js";
export const Zeta = {
  GetInfo: async function (req) {
    const thisApp = await DialMyApp(_Zeta.serviceName, _ZetaClient);
    return new Promise((resolve, reject) => {
      thisApp.getInfo(req, thisApp.options.metadata, (err, msg) => {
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
import { Ping, Pong } from "./Sorted_pb.js";
export { Ping, Pong };

// The proto's top-level enums
import { Mood, Color } from "./Sorted_pb.js";
export { Mood, Color };

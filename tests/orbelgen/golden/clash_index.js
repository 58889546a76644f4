// THIS FILE IS AUTO GENERATED, DON"T EDIT IT DIRECTLY.
import { DialMyApp } from "../zdialapp.js";
import { grpc } from "@improbable-eng/grpc-web";

const ws = grpc.WebsocketTransport();
const defTransport = grpc.CrossBrowserHttpTransport({ withCredentials: true });

import { Shop as _Shop, ShopClient as _ShopClient } from "./clash_pb_service.js";
export const Shop = {
  Buy: async function (req) {
    const thisApp = await DialMyApp(_Shop.serviceName, _ShopClient);
    return new Promise((resolve, reject) => {
      thisApp.buy(req, thisApp.options.metadata, (err, msg) => {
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
import { Req } from "./clash_pb.js";
export { Req };

// The proto's top-level enums
import { ws as ws$, defTransport as defTransport$, DialMyApp as DialMyApp$, grpc as grpc$, _Shop as _Shop$, _ShopClient as _ShopClient$, Promise as Promise$, Color } from "./clash_pb.js";
export { ws$ as ws, defTransport$ as defTransport, DialMyApp$ as DialMyApp, grpc$ as grpc, _Shop$ as _Shop, _ShopClient$ as _ShopClient, Promise$ as Promise, Color };

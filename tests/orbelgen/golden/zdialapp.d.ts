// CODE GENERATE BY Orbel, DON"T EIDT THIS FILE DIRECTORY"
// The types of zdialapp.js beside it.
import type { OrbelClient, OrbelPrograms } from "@orbel/proxy";

/** Per platform ("linux/amd64"): the URL the bundle serves the orbel at, and its MD5. */
export declare let progInfos: OrbelPrograms;

/** Connects to the orbel through the portal daemon; resolves to a client of `appclient`. */
export declare function DialMyApp<Client>(
  sname: string,
  appclient: new (serviceHost: string, options?: object) => Client,
): Promise<OrbelClient<Client>>;

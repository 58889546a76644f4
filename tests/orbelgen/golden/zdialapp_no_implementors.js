// CODE GENERATE BY Orbel, DON"T EIDT THIS FILE DIRECTORY"
export let progInfos = {}
let permissions = [
  'root',
  'Net Access "x"',
]

import { connectMyOrbel } from '@orbel/proxy';
import { progInfos as proxyApps } from '@orbel/proxy/dist/proginfo.js';
export async function DialMyApp(sname, appclient) {
  return connectMyOrbel(proxyApps, {
    programs: progInfos,
    permissions,
    sname,
    appclient,
  })
}

// CODE GENERATE BY Orbel, DON"T EIDT THIS FILE DIRECTORY"
export let progInfos = {}
import linux_amd64 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!@ROOT@/web/lib/bin/app';
progInfos["linux/amd64"] = {
  path: linux_amd64,
  hash: "88d4396355c74a4505707f44df266727",
}
let permissions = [
  'root',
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

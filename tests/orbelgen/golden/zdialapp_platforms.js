// CODE GENERATE BY Orbel, DON"T EIDT THIS FILE DIRECTORY"
export let progInfos = {}
import darwin_amd64 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!../../build/darwin/app';
progInfos["darwin/amd64"] = {
  path: darwin_amd64,
  hash: "eb292e3c86fbbfe97e35433afdc19c74",
}
import linux_amd64 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!bin/app';
progInfos["linux/amd64"] = {
  path: linux_amd64,
  hash: "88d4396355c74a4505707f44df266727",
}
import linux_arm64 from 'file-loader?name=[md5:hash:hex]&&outputPath=orbels!../../build/linux-arm64/app';
progInfos["linux/arm64"] = {
  path: linux_arm64,
  hash: "553f4e5ec0e8a4172585233c31a1c9e9",
}
let permissions = [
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

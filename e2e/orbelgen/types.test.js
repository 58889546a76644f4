// The declarations orbelgen writes beside its modules, with those of @orbel/proxy (from its
// packed tarball) and the message types protoc's plug-in writes: an app in TypeScript over
// the sample's generated lib passes "tsc --noEmit --strict", and a wrong argument or a
// misspelt field is a type error that names the message type.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { buildDir, sourceDir } = require('../support/daemon.js');

const kTsconfig = {
  compilerOptions: {
    strict: true,
    noEmit: true,
    target: 'ES2022',
    module: 'ESNext',
    moduleResolution: 'bundler',
    lib: ['ES2022', 'DOM'],
    types: [],
  },
  files: ['app.ts'],
};

// Every kind of method of the sample, every type the wrappers name.
const kApp = `import { portalAccess, type OrbelCallError } from '@orbel/proxy';
import { ChatMessage, CountRequest, FailRequest, Greeter, HelloRequest } from './lib/greeter/index.js';
import { progInfos } from './lib/zdialapp.js';

async function main(): Promise<void> {
  const access: 'granted' | 'prompt' | 'denied' | 'not-gated' = await portalAccess({ quiet: true });
  const hash: string | undefined = progInfos['linux/amd64']?.hash;
  const request = new HelloRequest();
  request.setName('browser');
  const reply = await Greeter.SayHello(request);
  const user: string = reply.getUser();
  const count = new CountRequest();
  count.setTo(3);
  const status = await Greeter.Count(count, (number) => console.log(number.getNumber()));
  const call = await Greeter.Chat((echo) => console.log(echo.getSeq(), echo.getText()));
  const line = new ChatMessage();
  line.setText('ping');
  call.write(line).on('end', (end) => console.log(end.code, end.message));
  call.end();
  try {
    await Greeter.Fail(new FailRequest());
  } catch (error) {
    const failure = error as OrbelCallError;
    console.log(failure.code, failure.message, failure.metadata.get('x'));
  }
  console.log(access, hash, user, reply.getMessage(), status.code);
}

main();
`;

function tsc(dir) {
  const result = spawnSync('node', [path.join(dir, 'node_modules/typescript/bin/tsc'), '-p', '.'], { cwd: dir, encoding: 'utf8' });
  return { status: result.status, out: `${result.stdout}${result.stderr}`.trim() };
}

test('a TypeScript app over the generated modules type-checks strictly', { timeout: 240000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orbel-types-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  execFileSync(path.join(sourceDir, 'scripts/build-example'), [work, 'none'], {
    env: { ...process.env, ORBEL_BUILD_DIR: buildDir },
    stdio: ['ignore', 'ignore', 'inherit'],
    timeout: 180000,
  });
  const app = path.join(work, 'src');
  fs.writeFileSync(path.join(app, 'tsconfig.json'), JSON.stringify(kTsconfig));

  await t.test('the app as written', () => {
    fs.writeFileSync(path.join(app, 'app.ts'), kApp);
    assert.deepEqual(tsc(app), { status: 0, out: '' });
  });

  await t.test('a wrong argument and a misspelt field are caught', () => {
    const wrong = kApp
      .replace('Greeter.SayHello(request)', 'Greeter.SayHello(42)')
      .replace('reply.getUser()', 'reply.getUsre()');
    fs.writeFileSync(path.join(app, 'app.ts'), wrong);
    const { status, out } = tsc(app);
    assert.equal(status, 2, out);
    assert.deepEqual(out.split('\n'), [
      "app.ts(10,40): error TS2345: Argument of type 'number' is not assignable to parameter of type 'HelloRequest'.",
      "app.ts(11,30): error TS2551: Property 'getUsre' does not exist on type 'HelloReply'. Did you mean 'getUser'?",
    ]);
  });

  await t.test('without the declarations the wrapper is untyped', () => {
    fs.writeFileSync(path.join(app, 'app.ts'), kApp);
    fs.rmSync(path.join(app, 'lib/greeter/index.d.ts'));
    const { status, out } = tsc(app);
    assert.equal(status, 2);
    assert.match(out, /error TS7016: Could not find a declaration file for module '\.\/lib\/greeter\/index\.js'/);
  });
});

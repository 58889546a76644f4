// The sample page: calls each kind of method of the sample orbel through the service
// wrapper that orbelgen generated, and shows every answer. Served from a public site, it
// first passes the browser's gate on reaching this device the way a page should: a quiet
// request first (an administrator's policy may let the site through), the visitor's click
// only when that request was blocked.
import { blockedByBrowserError, kBlockedByBrowserCode, portalAccess } from '@orbel/proxy';
import {
  ChatMessage,
  CountRequest,
  FailRequest,
  Greeter,
  HelloRequest,
} from './lib/greeter/index.js';
import { progInfos } from './lib/zdialapp.js';

const kCountTo = 5;
const kChatLines = ['ping', 'pong', 'bye'];
const kFailCode = 9; // FAILED_PRECONDITION
const kFailMessage = 'the sample orbel refuses, as asked';
const kBadCountCode = 3; // INVALID_ARGUMENT: the orbel counts from 1

const params = new URLSearchParams(location.search);

// ?wronghash=1 asks the daemon for a digest that the served executable does not have, to
// show how a page learns of a mismatch.
if (params.has('wronghash')) {
  const [program] = Object.values(progInfos);
  program.hash = program.hash.replace(/[0-9a-f]/g, (digit) =>
    (15 - parseInt(digit, 16)).toString(16),
  );
}

function section(id) {
  const element = document.getElementById(id);
  return {
    element,
    result: element.querySelector('.result'),
    set(state, text) {
      element.dataset.state = state;
      if (text !== undefined) this.result.textContent = text;
    },
    add(text) {
      const item = document.createElement('li');
      item.textContent = text;
      this.result.appendChild(item);
    },
  };
}

// Every failed call, unary or streaming, rejects with an Error of `code` and `message`.
function describe(error) {
  if (error && error.code !== undefined) return `code ${error.code}: ${error.message}`;
  return String(error && error.message ? error.message : error);
}

async function hello() {
  const out = section('hello');
  const request = new HelloRequest();
  request.setName('browser');
  const reply = await Greeter.SayHello(request);
  out.set('ok', `${reply.getMessage()}\nuser: ${reply.getUser()}\nhome: ${reply.getHome()}`);
}

async function count() {
  const out = section('count');
  const request = new CountRequest();
  request.setTo(kCountTo);
  const status = await Greeter.Count(request, (reply) => out.add(String(reply.getNumber())));
  out.set('ok');
  out.element.dataset.code = String(status.code);
}

// Ping-pong: each line goes out only after the echo of the previous one came back, so the
// exchange really runs in both directions at once.
async function chat() {
  const out = section('chat');
  const lines = [...kChatLines];
  const send = (call) => {
    const message = new ChatMessage();
    message.setText(lines.shift());
    call.write(message);
  };
  let call;
  const ended = new Promise((resolve, reject) => {
    const onEcho = (echo) => {
      out.add(`${echo.getSeq()} ${echo.getText()}`);
      if (lines.length > 0) send(call);
      else call.end();
    };
    Greeter.Chat(onEcho).then((started) => {
      call = started;
      call.on('end', (status) => (status.code === 0 ? resolve(status) : reject(status)));
      send(call);
    }, reject);
  });
  await ended;
  out.set('ok');
}

async function rejectionOf(what, call) {
  try {
    await call();
  } catch (error) {
    return error;
  }
  throw new Error(`${what} resolved instead of rejecting`);
}

// A unary call and a stream that the orbel refuses: both reject the same way.
async function fail() {
  const out = section('fail');
  const request = new FailRequest();
  request.setCode(kFailCode);
  request.setMessage(kFailMessage);
  const unary = await rejectionOf('Greeter.Fail', () => Greeter.Fail(request));
  // Only the orbel's own refusal is the answer this section waits for: a failed
  // registration or an unreachable daemon rejects too, and is shown as the error it is.
  if (unary.code !== kFailCode || unary.message !== kFailMessage) throw unary;
  const badCount = new CountRequest();
  badCount.setTo(0);
  const stream = await rejectionOf('Greeter.Count', () => Greeter.Count(badCount, () => {}));
  if (stream.code !== kBadCountCode) throw stream;
  out.set('ok', `unary rejected with ${describe(unary)}; stream rejected with ${describe(stream)}`);
}

// The browser's gate, before any call: 'granted' (by the visitor, or by a policy that a
// quiet request found: Firefox says 'prompt' there) and 'not-gated' go ahead; 'prompt' waits
// for the visitor's click, since the browser's question should follow from what the visitor
// did; 'denied' explains and stops, since calls could only fail.
async function passGate() {
  const access = await portalAccess({ quiet: true });
  document.getElementById('access').textContent = access;
  if (access === 'denied') throw blockedByBrowserError(undefined, access);
  if (access !== 'prompt') return;
  const ask = document.getElementById('ask');
  const connect = document.getElementById('connect');
  ask.hidden = false;
  await new Promise((resolve) => connect.addEventListener('click', resolve, { once: true }));
  connect.disabled = true;
}

function finish(state, text) {
  const status = document.getElementById('status');
  status.dataset.state = state;
  status.textContent = text;
}

// Every step runs, whatever the others gave, so the page shows each outcome; but when the
// browser kept the page from the portal, the next steps would only ask again, so it stops.
async function main() {
  document.getElementById('portal').textContent =
    params.get('portal') ?? globalThis.ORBEL_PORTAL_ADDR ?? '?';
  document.getElementById('orbel-hash').textContent = Object.values(progInfos)[0]?.hash ?? '?';
  try {
    await passGate();
  } catch (error) {
    finish('blocked', error.message);
    return;
  }
  const failed = [];
  for (const [id, step] of [['hello', hello], ['count', count], ['chat', chat], ['fail', fail]]) {
    const out = section(id);
    out.set('running');
    try {
      await step();
    } catch (error) {
      out.set('error', describe(error));
      if (error?.code === kBlockedByBrowserCode && error.access) {
        finish('blocked', error.message);
        return;
      }
      failed.push(id);
    }
  }
  if (failed.length === 0) finish('done', 'all calls answered');
  else finish('failed', `failed: ${failed.join(', ')}`);
}

main();

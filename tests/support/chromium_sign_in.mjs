// Signs in on a sign-in page in headless Chromium, as a user would: opens the address given as
// the only argument, waits for the page, then either presses the button of the seeded account
// $SIGN_IN_AS (its e-mail address) or fills $SIGN_IN_EMAIL and $SIGN_IN_PASSWORD into the form, and
// waits for the page's final message. Writes {"message", "error", "console", "opened"} as JSON to
// $SIGN_IN_RESULT. With $SIGN_IN_HOLD set, it creates "$SIGN_IN_HOLD.loaded" once the page has
// loaded and acts only once the file $SIGN_IN_HOLD exists (a user who comes back to the page). Chromium ($CHROMIUM, default /usr/bin/chromium) is driven over its DevTools
// pipe, with a new empty profile and no network of its own.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const url = process.argv[2];
const resultFile = process.env.SIGN_IN_RESULT;
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const limitMs = Number(process.env.SIGN_IN_TIMEOUT_MS || 60000);
const profile = mkdtempSync(join(tmpdir(), 'velkor-chromium-'));
const consoleLines = [];

function finish(result) {
  result.console = consoleLines;
  result.opened = url;
  if (resultFile) writeFileSync(resultFile, JSON.stringify(result));
  try {
    rmSync(profile, { recursive: true, force: true });
  } catch {}
}

const browser = spawn(chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-dev-shm-usage', `--user-data-dir=${profile}`, '--remote-debugging-pipe',
  'about:blank'
], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });

let nextId = 1;
const pending = new Map();
const loaded = [];
let loads = 0;
let buffered = '';
browser.stdio[4].setEncoding('utf8');
browser.stdio[4].on('data', (chunk) => {
  buffered += chunk;
  for (let end = buffered.indexOf('\0'); end >= 0; end = buffered.indexOf('\0')) {
    const message = JSON.parse(buffered.slice(0, end));
    buffered = buffered.slice(end + 1);
    if (message.id && pending.has(message.id)) {
      const { resolve, reject } = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) reject(new Error(JSON.stringify(message.error)));
      else resolve(message.result);
    } else if (message.method === 'Page.loadEventFired') {
      loads += 1;
      for (const resolve of loaded.splice(0)) resolve();
    } else if (message.method === 'Runtime.consoleAPICalled') {
      consoleLines.push(message.params.type + ': ' +
          message.params.args.map((a) => a.value ?? a.description ?? '').join(' '));
    } else if (message.method === 'Runtime.exceptionThrown') {
      consoleLines.push('exception: ' + JSON.stringify(message.params.exceptionDetails));
    }
  }
});

function send(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

// Runs in the page: acts as the user, then waits for the message the page ends with.
function actAsUser(as, email, password, limit) {
  const deadline = Date.now() + limit;
  const until = async (find) => {
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > deadline) throw new Error('timed out on the page');
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  return (async () => {
    if (as) {
      const button = await until(() => document.querySelector(
          '#seeded-users button[data-email="' + CSS.escape(as) + '"]'));
      button.click();
    } else {
      await until(() => document.getElementById('password-form'));
      document.getElementById('email').value = email;
      document.getElementById('password').value = password;
      document.getElementById('password-sign-in').click();
    }
    return await until(() => {
      const error = document.getElementById('error-message');
      const message = document.getElementById('message').textContent;
      if (error.style.display === 'block') return { message, error: error.textContent };
      if (message.startsWith('Login successful! You can close')) return { message, error: '' };
      return null;
    });
  })();
}

const guard = setTimeout(() => {
  finish({ message: '', error: 'the browser did not finish in time' });
  browser.kill('SIGKILL');
  process.exit(1);
}, limitMs);

try {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Runtime.enable', {}, sessionId);
  await send('Page.enable', {}, sessionId);
  const load = new Promise((resolve) => loaded.push(resolve));
  await send('Page.navigate', { url }, sessionId);
  await load;
  // A redirect page (a local file) leads on to the sign-in page: that one's load is the one.
  if (url.startsWith('file:') && loads < 2) await new Promise((resolve) => loaded.push(resolve));
  const hold = process.env.SIGN_IN_HOLD;
  if (hold) {
    writeFileSync(hold + '.loaded', '');
    while (!existsSync(hold)) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const args = [process.env.SIGN_IN_AS || '', process.env.SIGN_IN_EMAIL || '',
                process.env.SIGN_IN_PASSWORD || '', limitMs / 2];
  const evaluated = await send('Runtime.evaluate', {
    expression: `(${actAsUser.toString()})(...${JSON.stringify(args)})`,
    awaitPromise: true,
    returnByValue: true
  }, sessionId);
  if (evaluated.exceptionDetails) {
    const page = await send('Runtime.evaluate', {
      expression: 'document.body ? document.body.innerText : ""', returnByValue: true
    }, sessionId);
    throw new Error(evaluated.exceptionDetails.exception?.description + '; the page reads: ' +
                    page.result.value);
  }
  finish(evaluated.result.value);
  await send('Browser.close').catch(() => {});
} catch (error) {
  finish({ message: '', error: String(error) });
  browser.kill('SIGKILL');
}
clearTimeout(guard);

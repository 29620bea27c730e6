#!/usr/bin/env node
// Plays the person's browser for the sign-in tests: opens the address it is
// given, follows redirects, keeps cookies, and fills and posts each form of
// the provider's development pages (login, consent, device code) until the
// redirect to the program's loopback port has been delivered.
//
//   browser.js URL                 (as $BROWSER)
//   browser.js --device URL CODE   (enters CODE on the device page)
//
// The user name comes from TALLYFEN_TEST_LOGIN; NODE_EXTRA_CA_CERTS trusts
// the test's authority. Writes what it did to TALLYFEN_TEST_BROWSER_LOG.
import fs from 'node:fs';

const args = process.argv.slice(2);
const device = args[0] === '--device';
let url = device ? args[1] : args[0];
const userCode = device ? args[2] : '';
const login = process.env.TALLYFEN_TEST_LOGIN || 'bugs@example.com';
const logFile = process.env.TALLYFEN_TEST_BROWSER_LOG;
const cookies = new Map();
const log = (line) => logFile && fs.appendFileSync(logFile, line + '\n');

function keepCookies(response) {
  const lines = response.headers.getSetCookie ? response.headers.getSetCookie() : [];
  for (const line of lines) {
    const [pair] = line.split(';');
    const at = pair.indexOf('=');
    cookies.set(pair.slice(0, at).trim(), pair.slice(at + 1));
  }
}

function cookieHeader() {
  return [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
}

// The first form of a page: its action and its fields, filled in.
function formOf(html, base) {
  const form = html.match(/<form[^>]*action="([^"]*)"[^>]*>([\s\S]*?)<\/form>/i);
  if (!form) return null;
  const fields = new URLSearchParams();
  for (const input of form[2].matchAll(/<input[^>]*>/gi)) {
    const name = input[0].match(/name="([^"]*)"/i);
    if (!name) continue;
    const value = input[0].match(/value="([^"]*)"/i);
    let text = value ? value[1].replace(/&amp;/g, '&') : '';
    if (name[1] === 'login') text = login;
    if (name[1] === 'password') text = 'any';
    if (name[1] === 'user_code') text = userCode;
    fields.set(name[1], text);
  }
  return { action: new URL(form[1].replace(/&amp;/g, '&'), base).toString(), fields };
}

let method = 'GET';
let body;
for (let step = 0; step < 20; step += 1) {
  const target = new URL(url);
  const response = await fetch(url, {
    method,
    body,
    redirect: 'manual',
    headers: { cookie: cookieHeader(), 'content-type': 'application/x-www-form-urlencoded' },
  });
  keepCookies(response);
  log(`${method} ${target.origin}${target.pathname} -> ${response.status}`);
  if (target.protocol === 'http:') process.exit(response.status === 200 ? 0 : 1);
  if (response.status >= 300 && response.status < 400) {
    url = new URL(response.headers.get('location'), url).toString();
    method = 'GET';
    body = undefined;
    continue;
  }
  const html = await response.text();
  const form = formOf(html, url);
  if (!form) {
    // The device flow ends on a page that says it is done.
    process.exit(device && response.status === 200 ? 0 : 1);
  }
  // A consent page may offer "abort" first: take the form that confirms.
  url = form.action;
  method = 'POST';
  body = form.fields.toString();
}
process.exit(1);

#!/usr/bin/env python3
"""The administrators' console in a real browser.

Starts velmora (outside debug mode, 127.0.0.1 admitted, argon2id passwords) on a scratch database of the local
MariaDB, with the local Redis, makes its first account with `velmora create-admin`, and drives
Debian's headless chromium through selenium: sign in; add an account and find it in the list;
edit it; disable it and see a sign-in to it refused; reset its password; sign in as it and change
its own password; read the audit trail; sign out and see the list refused. Once at 1280x800 and
once at 390x844. Every screen is saved as a PNG in the output folder; on every screen each input
must have a label, each button a text, all text 4.5:1 contrast and the page no wider than the
window. Any error in the browser's console fails the test.

Exit status: 0 passed, 1 failed, 77 skipped (chromium is not installed).
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--hide-scrollbars']
SIZES = [('desktop', 1280, 800, False), ('phone', 390, 844, True)]
WAIT = 10  # seconds for any one thing to show

BOSS = 'boss'
BOSS_PASSWORD = 'boss-pw-Kq7#2x'

# Run in the page: what makes a screen unusable for someone (no label, a button without text,
# text too faint to read, a page wider than the phone).
PAGE_CHECKS = r"""
const problems = [];
for (const el of document.querySelectorAll('input, select, textarea')) {
  if (el.type === 'hidden') continue;
  const label = (el.id && document.querySelector('label[for="' + CSS.escape(el.id) + '"]')) || el.closest('label');
  if (!label || !label.textContent.trim()) problems.push('no label for input ' + (el.id || el.name));
}
for (const b of document.querySelectorAll('button')) {
  if (!b.textContent.trim()) problems.push('button without text: ' + b.outerHTML.slice(0, 80));
}
const rgba = (c) => { const v = (c.match(/[\d.]+/g) || []).map(Number); if (v.length === 3) v.push(1); return v; };
const lum = (c) => {
  const f = (x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
};
const background = (el) => {
  for (let e = el; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c[3] > 0) return c;
  }
  return [255, 255, 255, 1];
};
for (const el of document.querySelectorAll('body *')) {
  if (!el.getClientRects().length) continue;
  const text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
  if (!text) continue;
  const a = lum(rgba(getComputedStyle(el).color)), b = lum(background(el));
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  if (ratio < 4.5) problems.push('contrast ' + ratio.toFixed(2) + ' for "' + text.slice(0, 40) + '"');
}
if (document.documentElement.scrollWidth > window.innerWidth)
  problems.push('page ' + document.documentElement.scrollWidth + 'px wide in a ' + window.innerWidth + 'px window');
return problems;
"""


class Failed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def mysql_cmd(database=None):
    e = os.environ
    cmd = ['mysql', '-h', e.get('MYSQL_HOST', '127.0.0.1'), '-P', e.get('MYSQL_PORT', '13306'),
           '-u', e.get('MYSQL_USER', 'velmora'), '-p' + e.get('MYSQL_PASSWORD', 'velmora_pw')]
    return cmd + ([database] if database else [])


def sql(statement, database=None):
    subprocess.run(mysql_cmd(database) + ['-e', statement], check=True, capture_output=True, timeout=30)


class Velmora:
    """velmora in a working directory of its own, on a scratch database."""

    def __init__(self, binary, workdir):
        self.binary = os.path.abspath(binary)
        self.dir = workdir
        self.db = 'e2e_console_%d' % os.getpid()
        self.port = free_port()
        self.proc = None
        e = os.environ
        dsn = '%s:%s@tcp(%s:%s)/%s?charset=utf8mb4&parseTime=true&loc=Local&timeout=5s' % (
            e.get('MYSQL_USER', 'velmora'), e.get('MYSQL_PASSWORD', 'velmora_pw'), e.get('MYSQL_HOST', '127.0.0.1'),
            e.get('MYSQL_PORT', '13306'), self.db)
        with open(os.path.join(workdir, 'config.yaml'), 'w') as f:
            # As an installation would run it: admitted by address, passwords under argon2id.
            f.write('root:\n  debug: false\n  web_server_address: "127.0.0.1:%d"\n  admitted_ips: ["127.0.0.1"]\n'
                    '  password_hash: argon2id\n  password_min_length: 12\n'
                    '  db_config:\n    admin_db:\n      connection_string: "%s"\n'
                    '    redis_config:\n      connection_string: "%s"\n'
                    % (self.port, dsn, e.get('REDIS_ADDR', '127.0.0.1:16379')))

    def start(self):
        sql('DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s` CHARACTER SET utf8mb4' % (self.db, self.db))
        answers = '\n'.join([BOSS, 'The Boss', BOSS_PASSWORD, '1', '1980-02-03', '13800000000',
                             'boss@example.com', 'ops', '']) + '\n'
        made = subprocess.run([self.binary, 'create-admin'], cwd=self.dir, input=answers, text=True,
                              capture_output=True, timeout=60)
        if made.returncode != 0:
            raise Failed('velmora create-admin failed: ' + made.stderr)
        self.log = open(os.path.join(self.dir, 'output.txt'), 'w')
        self.proc = subprocess.Popen([self.binary], cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise Failed('velmora ended at start-up:\n' + self.output())
            try:
                with urllib.request.urlopen(self.url(), timeout=2) as r:
                    if r.status == 200:
                        return
            except OSError:
                time.sleep(0.1)
        raise Failed('velmora did not serve /console/ within 30 s:\n' + self.output())

    def url(self):
        return 'http://127.0.0.1:%d/console/' % self.port

    def output(self):
        """The end of its output and of its log files."""
        text = ''
        for root, _, files in sorted(os.walk(self.dir)):
            for name in sorted(files):
                if name == 'output.txt' or name.endswith('.txt') and os.path.basename(root).isdigit():
                    with open(os.path.join(root, name), errors='replace') as f:
                        text += '== %s\n%s' % (name, f.read()[-2000:])
        return text

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            sql('DROP DATABASE IF EXISTS `%s`' % self.db)
        except subprocess.SubprocessError:
            pass


class Console:
    """One browser (started once: that is most of the run's time), with the steps the test is
    made of, at the size given to resize."""

    def __init__(self, webdriver, chromium, driver_path, profile, out):
        from selenium.webdriver.chrome.service import Service
        self.out = out
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in FLAGS + ['--user-data-dir=' + profile, '--window-size=1280,800']:
            options.add_argument(flag)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        self.driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
        self.driver.set_script_timeout(WAIT)

    def resize(self, size):
        """The viewport exactly as asked, at 100% zoom; a phone also reports itself as one."""
        self.tag, width, height, mobile = size
        self.shots = 0
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
            'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': mobile})

    def close(self):
        self.driver.quit()

    # ---- finding and waiting ----
    def wait(self, what, predicate):
        deadline = time.time() + WAIT
        last = None
        while time.time() < deadline:
            try:
                v = predicate()
                if v:
                    return v
            except Exception as e:  # the page is changing under us: try again
                last = e
            time.sleep(0.05)
        self.shot('timeout')
        shown = self.driver.execute_script(
            "const e = document.getElementById('error'); return e && !e.hidden ? e.textContent : ''")
        raise Failed('%s: waited %d s for %s (%s); the page says: %r' % (self.tag, WAIT, what, last, shown))

    # Each check is one script in the page: a browser round trip is most of the run's time.
    def el(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def visible(self, css):
        return self.wait(css + ' to show', lambda: self.driver.execute_script(
            'const e = document.querySelector(arguments[0]); return e && e.getClientRects().length ? e : null', css))

    def screen(self, section_id):
        return self.visible('section#%s' % section_id)

    def message(self, kind, *words):
        """Waits for the error or notice line to show every one of words; returns its text."""
        def shown():
            text = self.driver.execute_script(
                'const e = document.getElementById(arguments[0]); return e.hidden ? null : e.textContent', kind)
            return text is not None and all(w in text for w in words) and text
        return self.wait('%s saying %r' % (kind, words), shown)

    def cells(self, account):
        """The listed account's cells by column, or None while it is not listed."""
        return self.driver.execute_script(
            'const r = document.querySelector(\'#accounts-table tr[data-account="\' + arguments[0] + \'"]\');'
            'if (!r || !r.getClientRects().length) return null;'
            'const out = {}; for (const td of r.cells) out[td.dataset.label] = td.textContent; return out;', account)

    def row(self, account):
        return self.visible('#accounts-table tr[data-account="%s"]' % account)

    def cell(self, account, label):
        return self.wait('%s in the list' % account, lambda: self.cells(account))[label]

    def click_in_row(self, account, text):
        def click():
            b = self.driver.execute_script(
                'const r = document.querySelector(\'#accounts-table tr[data-account="\' + arguments[0] + \'"]\');'
                'return r && [...r.querySelectorAll("button")].find((b) => b.textContent === arguments[1]) || null;',
                account, text)
            if b:
                b.click()  # a list drawn anew meanwhile makes it stale: found again
                return True
        self.wait('the %s button of %s' % (text, account), click)

    def click(self, css):
        self.visible(css).click()

    def fill(self, values, empty_first=False):
        """Types into the fields of the screen shown; the console empties its forms itself."""
        for css, text in values.items():
            e = self.el(css)
            if empty_first:
                e.clear()
            e.send_keys(text)

    # ---- evidence ----
    def shot(self, name):
        """Saves the screen, then checks it for labels, button texts, contrast and width."""
        self.shots += 1
        path = os.path.join(self.out, '%s-%02d-%s.png' % (self.tag, self.shots, name))
        self.driver.save_screenshot(path)
        if name == 'timeout':
            return path
        problems = self.driver.execute_script(PAGE_CHECKS)
        if problems:
            raise Failed('%s, screen %s: %s' % (self.tag, name, '; '.join(problems)))
        return path

    def console_errors(self):
        return [e for e in self.driver.get_log('browser') if e.get('level') == 'SEVERE']

    # ---- steps ----
    def sign_in(self, account, password):
        self.screen('signin')
        self.fill({'#signin-account': account, '#signin-password': password}, empty_first=True)
        self.click('#signin-form button[type=submit]')

    def sign_out(self):
        self.click('#signout')
        self.screen('signin')
        self.message('notice', 'Signed out.')


def run_pass(c, base_url):
    """The whole walk through the console at one size."""
    ops = 'ops-' + c.tag
    first_pw, reset_pw, own_pw = 'first-pw-' + c.tag, 'reset-pw-' + c.tag, 'own-pw-' + c.tag
    c.driver.get(base_url)
    c.screen('signin')
    c.shot('sign-in')

    # Sign in; the list shows the first account.
    c.sign_in(BOSS, BOSS_PASSWORD)
    c.screen('accounts')
    c.row(BOSS)
    if 'Signed in as boss' not in c.el('#who').text:
        raise Failed('%s: the bar does not name the account signed in: %r' % (c.tag, c.el('#who').text))

    # Add an account and find it in the list.
    c.click('#add-open')
    c.screen('account-edit')
    c.fill({'#f-account': ops, '#f-password': first_pw, '#f-name': 'Ops One', '#f-sex': '2',
            '#f-birthday': '1991-04-05', '#f-phone': '13900000001', '#f-email': ops + '@example.com',
            '#f-wechat': 'ops-room', '#f-describe': 'on call'})
    c.shot('add-account')
    c.click('#account-save')
    c.message('notice', 'Account %s is added' % ops)
    c.screen('accounts')
    listed = c.wait('%s in the list' % ops, lambda: c.cells(ops))
    if (listed['Name'], listed['E-mail'], listed['Disabled']) != ('Ops One', ops + '@example.com', 'no'):
        raise Failed('%s: the new account is listed wrong: %r' % (c.tag, listed))
    c.shot('accounts')

    # Edit it: the form comes filled in; a changed name and e-mail show in the list.
    c.click_in_row(ops, 'Edit')
    c.screen('account-edit')
    if c.el('#f-name').get_attribute('value') != 'Ops One' or c.el('#f-phone').get_attribute('value') != '13900000001':
        raise Failed('%s: the edit form is not filled in from the account' % c.tag)
    if c.el('#f-account').is_displayed():
        raise Failed('%s: the edit form offers to change the account name' % c.tag)
    c.fill({'#f-name': 'Ops Renamed', '#f-email': 'renamed-' + ops + '@example.com'}, empty_first=True)
    c.shot('edit-account')
    c.click('#account-save')
    c.message('notice', 'Account %s is saved' % ops)
    c.wait('the new name in the list', lambda: c.cell(ops, 'Name') == 'Ops Renamed')
    if c.cell(ops, 'E-mail') != 'renamed-' + ops + '@example.com':
        raise Failed('%s: the edited e-mail is not listed: %r' % (c.tag, c.cells(ops)))

    # The server's refusal in words: nobody may disable themselves.
    c.click_in_row(BOSS, 'Disable')
    c.message('error', 'cannot disable your own account', '(APIDataError)')

    # Disable it, and see a sign-in to it refused.
    c.click_in_row(ops, 'Disable')
    c.message('notice', 'Account %s is disabled' % ops)
    c.wait('the account shown disabled', lambda: c.cell(ops, 'Disabled') == 'yes')
    c.sign_out()
    c.sign_in(ops, first_pw)
    c.message('error', 'do not match, or the account is disabled', '(DataError)')
    c.screen('signin')
    c.shot('sign-in-refused')

    # Enable it again and reset its password.
    c.sign_in(BOSS, BOSS_PASSWORD)
    c.click_in_row(ops, 'Enable')
    c.wait('the account shown enabled', lambda: c.cell(ops, 'Disabled') == 'no')
    c.click_in_row(ops, 'Reset password')
    c.screen('reset')
    c.fill({'#reset-password': 'short', '#reset-again': 'short'})  # below password_min_length
    c.click('#reset-form button[type=submit]')
    c.message('error', 'too short', '(APIDataError)')
    c.fill({'#reset-password': reset_pw, '#reset-again': reset_pw}, empty_first=True)
    c.shot('reset-password')
    c.click('#reset-form button[type=submit]')
    c.message('notice', 'The password of %s is reset' % ops)
    c.sign_out()

    # The old password no longer signs in; the reset one does. Then it changes its own.
    c.sign_in(ops, first_pw)
    c.message('error', '(DataError)')
    c.sign_in(ops, reset_pw)
    c.screen('accounts')
    c.click('button.tab[data-screen="password"]')
    c.screen('password')
    c.fill({'#old-password': 'not-' + reset_pw, '#new-password': own_pw, '#new-again': own_pw})
    c.click('#password-form button[type=submit]')
    c.message('error', 'The current password is wrong.', '(DataError)')
    c.fill({'#old-password': reset_pw, '#new-password': own_pw, '#new-again': own_pw}, empty_first=True)
    c.shot('change-password')
    c.click('#password-form button[type=submit]')
    c.message('notice', 'Your password is changed.')

    # The audit trail, newest first: this account's own change heads it.
    c.click('button.tab[data-screen="audit"]')
    c.screen('audit')
    rows = c.wait('audit records', lambda: c.driver.find_elements('css selector', '#audit-table tbody tr td[data-label="Id"]'))
    ids = [int(r.text) for r in rows]
    if ids != sorted(ids, reverse=True):
        raise Failed('%s: the audit trail is not newest first: %r' % (c.tag, ids))
    top = c.el('#audit-table tbody tr')
    top_op = top.find_element('css selector', 'td[data-label="Operation"]').text
    top_who = top.find_element('css selector', 'td[data-label="Who"]').text
    if top_op != 'ChangePassword' or ops not in top_who:
        raise Failed('%s: the newest audit record is %r by %r, not ChangePassword by %s' % (c.tag, top_op, top_who, ops))
    c.shot('audit-trail')

    # The changed password signs in; after signing out, that login's token no longer lists.
    c.sign_out()
    c.sign_in(ops, own_pw)
    c.screen('accounts')
    old_token = c.driver.execute_script("return sessionStorage.getItem('velmora.token')")
    c.sign_out()
    c.driver.execute_script("sessionStorage.setItem('velmora.token', arguments[0])", old_token)
    c.driver.get(base_url)  # the page lists accounts with the token it finds
    c.message('error', 'Your sign-in has ended', '(NotLogin)')
    c.screen('signin')
    c.shot('list-refused')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--velmora', required=True, help='the velmora program')
    parser.add_argument('--out', required=True, help='folder for the screenshots (emptied first)')
    args = parser.parse_args()

    chromium = shutil.which('chromium')
    if not chromium:
        print('SKIPPED: chromium is not installed (scripts/deps.sh installs chromium and chromium-driver)')
        return SKIP
    driver_path = shutil.which('chromedriver') or '/usr/bin/chromedriver'
    from selenium import webdriver  # python3-selenium: scripts/deps.sh

    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    work = tempfile.mkdtemp(prefix='console_browser.')
    velmora = Velmora(args.velmora, work)
    started = time.time()
    try:
        velmora.start()
        c = Console(webdriver, chromium, driver_path, os.path.join(work, 'profile'), args.out)
        try:
            for size in SIZES:
                step = time.time()
                c.resize(size)
                run_pass(c, velmora.url())
                errors = c.console_errors()
                if errors:
                    raise Failed('%s: errors in the browser console: %r' % (c.tag, errors))
                print('%s: passed in %.1f s, %d screens saved' % (c.tag, time.time() - step, c.shots))
        finally:
            c.close()
    except Failed as e:
        print('FAILED: %s\n--- velmora output (end) ---\n%s' % (e, velmora.output()))
        return 1
    finally:
        velmora.stop()
        shutil.rmtree(work, ignore_errors=True)
    print('passed in %.1f s; screenshots in %s' % (time.time() - started, args.out))
    return 0


if __name__ == '__main__':
    sys.exit(main())

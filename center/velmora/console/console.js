// The administrators' console: screens over the AdminApi operations. Every call is a POST of a
// JSON array to /AdminApi/<operation> with the login token in the `token` header; the answer is
// the envelope {Code, Status, Message, Value}. Text from the server is only ever set as text.
'use strict';

(() => {
  const TOKEN_KEY = 'velmora.token';
  const ACCOUNT_KEY = 'velmora.account';
  const PAGE = 20;
  const NOT_LOGIN = -20;

  // Each status in words; a call may give its own words for a status it knows more about.
  const WORDS = {
    '-4': 'A value has the wrong type.',
    '-5': 'The number of values does not match the operation.',
    '-7': 'The server takes only POST requests here.',
    '-9': 'The server refused the input: a field is missing, too short or out of range.',
    '-11': 'This computer\'s address may not use the API. Ask for it to be added to admitted_ips.',
    '-16': 'This velmora does not offer that operation. It may be older than the console.',
    '-20': 'Your sign-in has ended. Please sign in again.',
    '-31': 'Not found.',
  };

  const $ = (id) => document.getElementById(id);
  const state = { accountsOffset: 0, auditOffset: 0, accounts: [], editing: null, resetting: null };

  class ApiError extends Error {}

  // ---- messages ----------------------------------------------------------------------------
  function showError(text) {
    $('notice').hidden = true;
    $('error').textContent = text;
    $('error').hidden = false;
  }
  function showNotice(text) {
    $('error').hidden = true;
    $('notice').textContent = text;
    $('notice').hidden = false;
  }
  function clearMessages() {
    $('error').hidden = true;
    $('notice').hidden = true;
  }

  // ---- the API -----------------------------------------------------------------------------
  function token() { return sessionStorage.getItem(TOKEN_KEY); }

  // The envelope's Value, or an ApiError whose message is the failure in words. NotLogin ends
  // the local sign-in and returns to the sign-in form.
  async function call(operation, params, words = {}) {
    const headers = { 'Content-Type': 'application/json' };
    if (token()) headers.token = token();
    let res;
    try {
      res = await fetch('/AdminApi/' + operation, {
        method: 'POST', headers, body: JSON.stringify(params), cache: 'no-store', credentials: 'omit',
      });
    } catch (e) {
      throw new ApiError('velmora cannot be reached. Is it running?');
    }
    const text = await res.text();
    if (res.status !== 200) throw new ApiError(`velmora answered HTTP ${res.status}.`);
    if (text === '') throw new ApiError('velmora gave an empty answer; its error log says why.');
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch (e) {
      throw new ApiError('velmora\'s answer is not an envelope.');
    }
    if (envelope.Code === 0) return envelope.Value;
    const key = String(envelope.Code);
    const said = words[key] || WORDS[key] || 'The operation failed.';
    const message = `${said} (${envelope.Message || 'code ' + key})`;
    if (envelope.Code === NOT_LOGIN && operation !== 'Login') {
      endSignIn();
      showError(message);
      showScreen('signin');
    }
    throw new ApiError(message);
  }

  // Runs an action from a button or form: its failure is shown, NotLogin already handled.
  async function act(fn) {
    try {
      await fn();
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      showError(e.message);
    }
  }

  // ---- screens -----------------------------------------------------------------------------
  function showScreen(id) {
    for (const s of document.querySelectorAll('.screen')) s.hidden = s.id !== id;
    const signedIn = Boolean(token());
    $('nav').hidden = !signedIn;
    $('who').textContent = signedIn ? 'Signed in as ' + (sessionStorage.getItem(ACCOUNT_KEY) || '') : '';
    for (const b of document.querySelectorAll('.tab')) {
      if (b.dataset.screen === id) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    const first = document.querySelector('#' + id + ' input:not([disabled])');
    if (first) first.focus();
  }

  // Nothing of one sign-in stays on the page for the next.
  function endSignIn() {
    sessionStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(ACCOUNT_KEY);
    for (const t of document.querySelectorAll('table.list')) t.tBodies[0].replaceChildren();
    for (const p of document.querySelectorAll('.pager-text')) p.textContent = '';
    state.accountsOffset = 0;
    state.auditOffset = 0;
  }

  // ---- small DOM helpers -------------------------------------------------------------------
  function cell(row, label, text) {
    const td = row.insertCell();
    td.dataset.label = label;
    td.textContent = text;
    return td;
  }
  function button(text, cls, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    if (cls) b.className = cls;
    b.addEventListener('click', () => act(onClick));
    return b;
  }
  function emptyRow(tbody, columns, text) {
    const td = tbody.insertRow().insertCell();
    td.colSpan = columns;
    td.className = 'empty';
    td.textContent = text;
  }
  function pager(id, offset, count, total, what) {
    const p = $(id);
    p.querySelector('.pager-text').textContent =
      total === 0 ? `No ${what}` : `${what} ${offset + 1}–${offset + count} of ${total}`;
    p.querySelector('[data-step="-1"]').disabled = offset === 0;
    p.querySelector('[data-step="1"]').disabled = offset + count >= total;
  }
  function formatTime(at) {
    if (typeof at === 'number') {
      const d = new Date(at);
      if (!Number.isNaN(d.getTime())) return d.toISOString().replace('T', ' ').replace('Z', '');
    }
    return String(at ?? '');
  }

  // ---- sign in and out ---------------------------------------------------------------------
  async function signIn(event) {
    event.preventDefault();
    clearMessages();
    const account = $('signin-account').value;
    const password = $('signin-password').value;
    await act(async () => {
      const value = await call('Login', [account, password], {
        '-31': 'The account and password do not match, or the account is disabled.',
        '-9': 'Give an account and a password.',
      });
      sessionStorage.setItem(TOKEN_KEY, value.Token);
      sessionStorage.setItem(ACCOUNT_KEY, account);
      $('signin-form').reset();
      showScreen('accounts');
      await openAccounts(0);
    });
  }

  async function signOut() {
    clearMessages();
    try {
      await call('Logout', []);
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;  // signed out here in any case
    }
    endSignIn();
    showScreen('signin');
    showNotice('Signed out.');
  }

  // ---- accounts ----------------------------------------------------------------------------
  async function openAccounts(offset) {
    const value = await call('List', [offset, PAGE]);
    const items = value.Items || [];
    if (items.length === 0 && value.Total > 0 && offset > 0) {
      return openAccounts(Math.max(0, Math.floor((value.Total - 1) / PAGE) * PAGE));
    }
    state.accountsOffset = offset;
    state.accounts = items;
    const tbody = $('accounts-table').tBodies[0];
    tbody.replaceChildren();
    for (const a of items) {
      const row = tbody.insertRow();
      row.dataset.account = a.account;
      if (a.disabled) row.className = 'disabled';
      cell(row, 'Id', String(a.id));
      cell(row, 'Account', a.account);
      cell(row, 'Name', a.name);
      cell(row, 'E-mail', a.email);
      cell(row, 'Disabled', a.disabled ? 'yes' : 'no');
      const actions = document.createElement('div');
      actions.className = 'row-actions';
      actions.append(
        button('Edit', 'secondary', () => openEdit(a)),
        a.disabled ? button('Enable', 'secondary', () => setDisabled(a, false))
                   : button('Disable', 'danger', () => setDisabled(a, true)),
        button('Reset password', 'secondary', () => openReset(a)));
      const td = row.insertCell();
      td.className = 'actions-cell';
      td.dataset.label = 'Actions';
      td.append(actions);
    }
    if (items.length === 0) emptyRow(tbody, 6, 'No accounts.');
    pager('accounts-pager', offset, items.length, value.Total, 'Accounts');
    showScreen('accounts');
  }

  // The page holding the newest accounts, where one just added shows.
  async function openLastAccounts() {
    const value = await call('List', [0, 1]);
    await openAccounts(Math.max(0, Math.floor((value.Total - 1) / PAGE) * PAGE));
  }

  async function setDisabled(a, disable) {
    clearMessages();
    await call(disable ? 'Disable' : 'Enable', [a.id], {
      '-9': 'You cannot disable your own account, nor the last enabled one.',
      '-31': 'There is no such account any more.',
    });
    await openAccounts(state.accountsOffset);
    showNotice(disable ? `Account ${a.account} is disabled; its sign-in has ended.` : `Account ${a.account} is enabled.`);
  }

  const accountFields = {
    account: 'f-account', password: 'f-password', name: 'f-name', sex: 'f-sex', birthday: 'f-birthday',
    phone: 'f-phone', email: 'f-email', wechatGroup: 'f-wechat', describe: 'f-describe',
  };

  function openAdd() {
    clearMessages();
    state.editing = null;
    $('account-form').reset();
    setFormMode(true);
    $('account-edit-title').textContent = 'Add account';
    $('account-save').textContent = 'Add account';
    showScreen('account-edit');
  }

  function openEdit(a) {
    clearMessages();
    state.editing = a;
    $('account-form').reset();
    setFormMode(false);
    for (const [key, id] of Object.entries(accountFields)) {
      if (key !== 'account' && key !== 'password') $(id).value = a[key] ?? '';
    }
    $('account-edit-title').textContent = `Edit account ${a.account} (id ${a.id})`;
    $('account-save').textContent = 'Save changes';
    showScreen('account-edit');
  }

  // Account and password are set only when adding: hidden and left out of the form's checks
  // when editing.
  function setFormMode(adding) {
    for (const f of document.querySelectorAll('#account-form [data-only="add"]')) {
      f.hidden = !adding;
      for (const input of f.querySelectorAll('input')) input.disabled = !adding;
    }
  }

  function integer(id, what) {
    const text = $(id).value.trim();
    if (!/^-?[0-9]+$/.test(text)) throw new ApiError(`${what} must be a whole number.`);
    return Number(text);
  }

  async function saveAccount(event) {
    event.preventDefault();
    clearMessages();
    await act(async () => {
      const v = (key) => $(accountFields[key]).value;
      const sex = integer('f-sex', 'Sex');
      const phone = integer('f-phone', 'Phone');
      const rest = [v('birthday'), phone, v('email'), v('wechatGroup'), v('describe')];
      if (state.editing) {
        const a = state.editing;
        await call('Update', [a.id, v('name'), sex, ...rest], {
          '-9': 'Every field but the notes must be filled in; sex and phone must not be 0.',
          '-31': 'There is no such account any more.',
        });
        await openAccounts(state.accountsOffset);
        showNotice(`Account ${a.account} is saved.`);
      } else {
        const value = await call('Add', [v('account'), v('name'), v('password'), sex, ...rest], {
          '-9': 'Every field but the notes must be filled in, sex and phone must not be 0, ' +
                'and the password must be long enough.',
        });
        if (!value || !value.id) throw new ApiError('velmora could not store the account; its error log says why.');
        await openLastAccounts();
        showNotice(`Account ${v('account')} is added with id ${value.id}.`);
      }
    });
  }

  // ---- passwords ---------------------------------------------------------------------------
  function openReset(a) {
    clearMessages();
    state.resetting = a;
    $('reset-form').reset();
    $('reset-account').textContent = a.account;
    showScreen('reset');
  }

  async function resetPassword(event) {
    event.preventDefault();
    clearMessages();
    await act(async () => {
      const a = state.resetting;
      if ($('reset-password').value !== $('reset-again').value) throw new ApiError('The two passwords differ.');
      await call('ResetPassword', [a.id, $('reset-password').value], {
        '-9': 'The new password is empty or too short.',
        '-31': 'There is no such account any more.',
      });
      $('reset-form').reset();
      await openAccounts(state.accountsOffset);
      showNotice(`The password of ${a.account} is reset; its sign-in has ended.`);
    });
  }

  async function changePassword(event) {
    event.preventDefault();
    clearMessages();
    await act(async () => {
      if ($('new-password').value !== $('new-again').value) throw new ApiError('The two new passwords differ.');
      await call('ChangePassword', [$('old-password').value, $('new-password').value], {
        '-9': 'The new password is empty or too short.',
        '-31': 'The current password is wrong.',
      });
      $('password-form').reset();
      showNotice('Your password is changed.');
    });
  }

  // ---- audit trail -------------------------------------------------------------------------
  async function openAudit(offset) {
    const value = await call('Audit', [offset, PAGE]);
    const items = value.Items || [];
    state.auditOffset = offset;
    const tbody = $('audit-table').tBodies[0];
    tbody.replaceChildren();
    for (const e of items) {
      const row = tbody.insertRow();
      cell(row, 'Id', String(e.id));
      cell(row, 'When', formatTime(e.at));
      // A sign-in that matched no account has the name tried and no id.
      const who = e.actorId ? `${e.actorAccount || ''} (id ${e.actorId})`.trim() : e.actorAccount;
      cell(row, 'Who', who || '—');
      cell(row, 'Operation', e.operation);
      cell(row, 'Target', e.targetId ? `id ${e.targetId}` : '—');
      cell(row, 'Address', e.address);
      cell(row, 'Outcome', e.outcome);
    }
    if (items.length === 0) emptyRow(tbody, 7, 'No records.');
    pager('audit-pager', offset, items.length, value.Total, 'Records');
    showScreen('audit');
  }

  // ---- wiring ------------------------------------------------------------------------------
  function start() {
    $('signin-form').addEventListener('submit', signIn);
    $('account-form').addEventListener('submit', saveAccount);
    $('reset-form').addEventListener('submit', resetPassword);
    $('password-form').addEventListener('submit', changePassword);
    $('signout').addEventListener('click', () => act(signOut));
    $('add-open').addEventListener('click', openAdd);
    const open = {
      accounts: () => openAccounts(state.accountsOffset),
      audit: () => openAudit(0),
      password: async () => { $('password-form').reset(); showScreen('password'); },
    };
    for (const b of document.querySelectorAll('.tab')) {
      b.addEventListener('click', () => { clearMessages(); act(open[b.dataset.screen]); });
    }
    for (const b of document.querySelectorAll('[data-back]')) {
      b.addEventListener('click', () => { clearMessages(); act(() => openAccounts(state.accountsOffset)); });
    }
    $('accounts-pager').addEventListener('click', (e) => {
      const step = e.target.closest('button')?.dataset.step;
      if (step) { clearMessages(); act(() => openAccounts(Math.max(0, state.accountsOffset + Number(step) * PAGE))); }
    });
    $('audit-pager').addEventListener('click', (e) => {
      const step = e.target.closest('button')?.dataset.step;
      if (step) { clearMessages(); act(() => openAudit(Math.max(0, state.auditOffset + Number(step) * PAGE))); }
    });

    if (token()) act(() => openAccounts(0));
    else showScreen('signin');
  }

  start();
})();

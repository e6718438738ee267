// Tarnwick site script. Forms marked data-json-form post their fields as a
// JSON object to their action and show the answer's retcode and retmsg in
// their [data-form-status] element (or an alert when there is none).
//
// Form attributes:
//   data-json-form          post this form as JSON
//   data-success-url="/x"   go there after retcode 200; "{aid}" is replaced
//                           by the answer's aid (a new topic)
//   data-reload             reload the page after retcode 200
// Field attributes:
//   data-type="int"         send the value as a number
// Checkboxes are sent as true/false; unchecked radio buttons are left out.
(function () {
  'use strict';

  function fieldsOf(form) {
    var data = {};
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name || el.disabled) return;
      if (el.type === 'submit' || el.type === 'button' || el.type === 'reset' || el.type === 'file') return;
      if (el.type === 'checkbox') {
        data[el.name] = el.checked;
        return;
      }
      if (el.type === 'radio' && !el.checked) return;
      var value = el.value;
      if (el.dataset.type === 'int') {
        value = value === '' ? 0 : parseInt(value, 10);
        if (isNaN(value)) value = 0;
      }
      data[el.name] = value;
    });
    return data;
  }

  function show(form, state, text) {
    var box = form.querySelector('[data-form-status]');
    if (!box) {
      if (state === 'error') window.alert(text);
      return;
    }
    box.textContent = text;
    box.className = 'form-status' + (state ? ' is-' + state : '');
  }

  // Only addresses on this site are followed.
  function localPath(url) {
    return typeof url === 'string' && url.charAt(0) === '/' && url.charAt(1) !== '/' &&
      url.charAt(1) !== '\\';
  }

  function onSubmit(event) {
    var form = event.target;
    if (!(form instanceof HTMLFormElement) || !form.hasAttribute('data-json-form')) return;
    event.preventDefault();
    if (form.getAttribute('aria-busy') === 'true') return;
    var buttons = form.querySelectorAll('button[type=submit], input[type=submit]');
    Array.prototype.forEach.call(buttons, function (b) { b.disabled = true; });
    form.setAttribute('aria-busy', 'true');
    show(form, '', 'Sending\u2026');

    fetch(form.action, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: JSON.stringify(fieldsOf(form))
    }).then(function (response) {
      return response.text();
    }).then(function (text) {
      var answer;
      try {
        answer = JSON.parse(text);
      } catch (e) {
        answer = { retcode: 500, retmsg: text || 'unexpected answer' };
      }
      var code = Number(answer.retcode);
      var done = code === 200;
      show(form, done ? 'ok' : 'error', code + ' ' + (answer.retmsg || ''));
      form.dispatchEvent(new CustomEvent('json-answer', { bubbles: true, detail: answer }));
      if (!done) return;
      var next = form.getAttribute('data-success-url');
      if (next && answer.aid !== undefined) next = next.replace('{aid}', encodeURIComponent(answer.aid));
      if (localPath(next)) {
        window.location.assign(next);
      } else if (form.hasAttribute('data-reload')) {
        window.location.reload();
      }
    }).catch(function (err) {
      show(form, 'error', 'Network error: ' + err.message);
    }).then(function () {
      Array.prototype.forEach.call(buttons, function (b) { b.disabled = false; });
      form.removeAttribute('aria-busy');
    });
  }

  document.addEventListener('submit', onSubmit);
})();

// A page with many inputs and one login form among them, for measuring the content script's cost.
// Plain JavaScript so that both the Vitest bench here and the browser bench can build it.

/**
 * @param {number} count how many inputs the page holds in all
 * @returns {string} the HTML of the whole page
 */
export function inputsPageHtml(count = 1000) {
  const rows = [];
  const kinds = ['text', 'checkbox', 'number', 'email', 'text', 'radio', 'text', 'date'];
  // A long settings form, a table of editable cells and loose fields, as admin pages have.
  for (let k = 0; k < count - 2; k++) {
    const type = kinds[k % kinds.length];
    const input = `<input type="${type}" name="field${k}" id="field${k}">`;
    if (k % 3 === 0) rows.push(`<label>项目 ${k} ${input}</label>`);
    else if (k % 3 === 1) rows.push(`<td>${input}</td>`);
    else rows.push(`<div class="cell">${input}</div>`);
  }
  const settings = rows.slice(0, Math.floor(rows.length / 2)).join('\n');
  const loose = rows.slice(Math.floor(rows.length / 2)).join('\n');
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>很多输入框</title></head>
<body>
<form id="settings" action="/settings">${settings}<button type="submit">保存</button></form>
<section>${loose}</section>
<form id="login" action="/session" method="post">
  <input id="user" name="username" type="text" autocomplete="username">
  <input id="pass" name="password" type="password" autocomplete="current-password">
  <button type="submit">登录</button>
</form>
</body></html>`;
}

/** The HTML of a page with `count` inputs in all, one login form among them. */
export function inputsPageHtml(count?: number): string;

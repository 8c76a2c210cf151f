// The theme both pages share: the chosen one applied before the first paint
// (no flash of the other), and a choice kept for the next visit. The root's
// data-theme holds the choice (none: follow the system), data-scheme the
// scheme in force, which the style sheets read.
const vorlTheme = {
  systemDark: matchMedia('(prefers-color-scheme: dark)'),
  apply(choice) {
    const root = document.documentElement;
    if (choice === 'light' || choice === 'dark') root.dataset.theme = choice;
    else delete root.dataset.theme;
    root.dataset.scheme = root.dataset.theme || (vorlTheme.systemDark.matches ? 'dark' : 'light');
  },
  choose(choice) {
    vorlTheme.apply(choice);
    try {
      if (choice === 'system') localStorage.removeItem('vorl-theme');
      else localStorage.setItem('vorl-theme', choice);
    } catch (e) { /* storage refused: the choice lasts for this page */ }
  },
};
vorlTheme.systemDark.addEventListener('change', () => vorlTheme.apply(document.documentElement.dataset.theme));
try {
  vorlTheme.apply(localStorage.getItem('vorl-theme'));
} catch (e) { /* storage refused: follow the system */
  vorlTheme.apply(null);
}

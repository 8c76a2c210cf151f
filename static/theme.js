// The theme both pages share: the chosen one applied before the first paint
// (no flash of the other), and a choice kept for the next visit.
const vorlTheme = {
  apply(choice) {
    if (choice === 'light' || choice === 'dark') document.documentElement.dataset.theme = choice;
    else delete document.documentElement.dataset.theme;
  },
  choose(choice) {
    vorlTheme.apply(choice);
    try {
      if (choice === 'system') localStorage.removeItem('vorl-theme');
      else localStorage.setItem('vorl-theme', choice);
    } catch (e) { /* storage refused: the choice lasts for this page */ }
  },
};
try {
  vorlTheme.apply(localStorage.getItem('vorl-theme'));
} catch (e) { /* storage refused: follow the system */ }

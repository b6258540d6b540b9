// The language and the theme of the window, stored in the page's storage, and the texts in
// the language in force.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { languageOf, StorageKey, type Language } from '@engine';
import { useServices } from './services';
import { AppStorageKey, readTheme, writeText, type Theme } from './storage';
import { texts, type TextRecord } from './texts';

export interface Appearance {
  language: Language;
  theme: Theme;
  setLanguage(language: Language): void;
  setTheme(theme: Theme): void;
  t: TextRecord;
}

const AppearanceContext = createContext<Appearance | null>(null);

export function AppearanceProvider({ children }: { children: ReactNode }) {
  const { storage } = useServices();
  const [language, setLanguageState] = useState<Language>(() => languageOf(storage));
  const [theme, setThemeState] = useState<Theme>(() => readTheme(storage));

  useEffect(() => {
    document.documentElement.lang = language;
    document.documentElement.dir = language === 'ar' ? 'rtl' : 'ltr';
  }, [language]);

  const setLanguage = useCallback((next: Language) => {
    setLanguageState(next);
    writeText(storage, StorageKey.lang, next);
  }, [storage]);

  const setTheme = useCallback((next: Theme) => {
    setThemeState(next);
    writeText(storage, AppStorageKey.theme, next);
  }, [storage]);

  const value = useMemo(() => ({
    language, theme, setLanguage, setTheme, t: texts[language],
  }), [language, theme, setLanguage, setTheme]);
  return <AppearanceContext.Provider value={value}>{children}</AppearanceContext.Provider>;
}

export function useAppearance(): Appearance {
  const appearance = useContext(AppearanceContext);
  if (!appearance) throw new Error('useAppearance outside the window');
  return appearance;
}

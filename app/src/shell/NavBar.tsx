import { motion } from 'framer-motion';
import { memo } from 'react';
import { ArrowDownUp, ClipboardList, Monitor, Settings, Share2, type LucideIcon } from 'lucide-react';
import type { Tab } from '../shared/services';
import type { TextKey, TextRecord } from '../shared/texts';
import { useAppearance } from '../shared/appearance';
import { useTab } from './useShell';

const TABS: { tab: Tab; icon: LucideIcon; label: TextKey }[] = [
  { tab: 'devices', icon: Monitor, label: 'tabDevices' },
  { tab: 'shared', icon: Share2, label: 'tabShared' },
  { tab: 'clipboard', icon: ClipboardList, label: 'tabClipboard' },
  { tab: 'transfers', icon: ArrowDownUp, label: 'tabTransfers' },
  { tab: 'settings', icon: Settings, label: 'tabSettings' },
];

export function NavBar() {
  const app = { ...useAppearance(), ...useTab() };
  return <NavButtons activeTab={app.activeTab} t={app.t} select={app.setActiveTab} />;
}

interface NavButtonsProps {
  activeTab: Tab;
  t: TextRecord;
  select: (tab: Tab) => void;
}

// Drawn again only when the tab or the language changes: the moving line measures the layout
// on every render, and a transfer's progress would otherwise trigger that several times a second.
const NavButtons = memo(function NavButtons({ activeTab, t, select }: NavButtonsProps) {
  return (
    <nav className="navbar" role="tablist">
      {TABS.map(({ tab, icon: Icon, label }) => {
        const active = activeTab === tab;
        return (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={active}
            data-tab={tab}
            className={`nav-button${active ? ' is-active' : ''}`}
            onClick={() => select(tab)}
          >
            {active && (
              <motion.span className="nav-line" layoutId="nav-line" transition={{ type: 'spring', stiffness: 380, damping: 30 }} />
            )}
            <span className="nav-icon">
              <Icon size={active ? 21 : 19} strokeWidth={active ? 2.3 : 2} />
              {tab === 'clipboard' && <span className="nav-dot" aria-hidden />}
            </span>
            <span className="nav-label">{t[label]}</span>
          </button>
        );
      })}
    </nav>
  );
});

// The Transfers tab: the last 1,000 transfers, newest first, each with its direction, partner,
// file, size, road, average speed and how it ended; a received file's folder opens from it.
import { ArrowDownLeft, ArrowUpRight, FolderOpen, History } from 'lucide-react';
import type { Language, TransferEnd, TransferEnding, TransferRoad } from '@engine';
import { useAppearance } from '../../shared/appearance';
import { fill, type TextKey } from '../../shared/texts';
import { formatFileSize, formatRate } from '../../shared/units';
import { averageRate } from './history';
import { useTransfers } from './useTransfers';
import './transfers.css';

const ENDING_TEXT: Record<TransferEnding, TextKey> = {
  done: 'endingDone', failed: 'endingFailed', refused: 'endingRefused', cancelled: 'endingCancelled', interrupted: 'endingInterrupted',
};
const ROAD_TEXT: Record<TransferRoad, TextKey> = { direct: 'roadShortDirect', channel: 'roadShortChannel', relay: 'roadShortRelay' };

/** "15 Dec, 06:42" in the window's language. */
export function whenText(timestamp: number, language: Language): string {
  return new Date(timestamp).toLocaleString(language === 'ar' ? 'ar' : 'en-GB', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
}

export function TransfersTab() {
  const { t } = useAppearance();
  const { history, clearHistory } = useTransfers();
  return (
    <section className="tab-transfers">
      <div className="section-header">
        <h2 className="section-title">{t.transfersTitle} <span className="count">({history.length})</span></h2>
        {history.length > 0 && (
          <button type="button" className="history-clear" data-action="transfers-clear" onClick={clearHistory}>{t.transfersClear}</button>
        )}
      </div>
      {history.length === 0 ? (
        <div className="empty-state small" data-empty="transfers">
          <div className="empty-icon"><History size={24} strokeWidth={1.6} /></div>
          <p>{t.transfersEmpty}</p>
        </div>
      ) : (
        <ol className="history-list">
          {history.map((entry, index) => <HistoryRow key={`${entry.endedAt}-${index}`} entry={entry} />)}
        </ol>
      )}
    </section>
  );
}

function HistoryRow({ entry }: { entry: TransferEnd }) {
  const { t, language } = useAppearance();
  const { openFolder } = useTransfers();
  const sent = entry.direction === 'sent';
  const rate = averageRate(entry);
  const Icon = sent ? ArrowUpRight : ArrowDownLeft;
  const canOpen = !sent && entry.ending === 'done' && entry.folder !== undefined;
  return (
    <li className="history-row" data-direction={entry.direction} data-ending={entry.ending} data-road={entry.road} data-name={entry.name}>
      <span className={`history-icon is-${entry.direction}`}><Icon size={16} /></span>
      <div className="history-main">
        <div className="history-name-row">
          <bdi className="history-name" title={entry.name}>{entry.name}</bdi>
          {entry.files !== undefined && entry.files > 1 && <span className="history-files">{fill(t.transferFiles, 'n', String(entry.files))}</span>}
        </div>
        <div className="history-meta">
          <span>{fill(sent ? t.transferSentTo : t.transferReceivedFrom, 'name', entry.partner)}</span>
          <span className="meta-sep">•</span><bdi>{formatFileSize(entry.size)}</bdi>
          <span className="meta-sep">•</span><span>{t[ROAD_TEXT[entry.road]]}</span>
          {rate !== undefined && <><span className="meta-sep">•</span><bdi data-history-rate>{formatRate(rate, language)}</bdi></>}
        </div>
      </div>
      <div className="history-end">
        <span className={`history-ending is-${entry.ending}`} data-history-ending={entry.ending}>{t[ENDING_TEXT[entry.ending]]}</span>
        <span className="history-when">{whenText(entry.endedAt, language)}</span>
      </div>
      {canOpen && (
        <button type="button" className="icon-button history-open" title={t.openFileFolder} aria-label={t.openFileFolder}
          data-action="transfers-open-folder" onClick={() => openFolder(entry)}>
          <FolderOpen size={15} />
        </button>
      )}
    </li>
  );
}
